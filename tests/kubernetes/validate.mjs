// Checks the manifests of share/kubernetes: each object against the OpenAPI
// schema of its kind (kubernetes-models), then what the CronJob must hold
// for equipwatch's promises. Writes the ConfigMap's config.yaml to the path
// given second, for equipwatch --check, and the CronJob's environment for
// the job, as NAME=VALUE lines, to the third.
//   node validate.mjs DIR CONFIG_OUT ENV_OUT
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import yaml from "js-yaml";
import { ConfigMap, Secret } from "kubernetes-models/v1";
import { CronJob } from "kubernetes-models/batch/v1";

const [dir, configOut, envOut] = process.argv.slice(2);
const kinds = { "v1/ConfigMap": ConfigMap, "v1/Secret": Secret, "batch/v1/CronJob": CronJob };
const problems = [];
const objects = {};

for (const file of readdirSync(dir).filter((f) => f.endsWith(".yaml")).sort()) {
  for (const doc of yaml.loadAll(readFileSync(join(dir, file), "utf8"))) {
    if (doc == null) continue;
    const kind = `${doc.apiVersion}/${doc.kind}`;
    const Model = kinds[kind];
    if (!Model) {
      problems.push(`${file}: ${kind} is not a kind this check knows`);
      continue;
    }
    try {
      new Model(doc).validate();
      console.log(`${file}: ${doc.kind} ${doc.metadata.name}: valid`);
    } catch (e) {
      problems.push(`${file}: ${doc.kind} ${doc.metadata?.name}: ${e.message}`);
    }
    objects[doc.kind] = doc;
  }
}

function expect(what, ok) {
  if (!ok) problems.push(`CronJob: ${what}`);
}
const cron = objects.CronJob;
const config = objects.ConfigMap;
const secret = objects.Secret;
if (!cron || !config || !secret) {
  problems.push("a CronJob, a ConfigMap and a Secret are needed");
} else {
  const job = cron.spec.jobTemplate.spec;
  const pod = job.template.spec;
  const [container] = pod.containers;
  const c = container.securityContext ?? {};
  expect("a schedule and a timeZone", cron.spec.schedule && cron.spec.timeZone);
  expect("TZ the same as timeZone", container.env?.find((e) => e.name === "TZ")?.value === cron.spec.timeZone);
  expect("concurrencyPolicy: Forbid", cron.spec.concurrencyPolicy === "Forbid");
  expect("startingDeadlineSeconds", cron.spec.startingDeadlineSeconds > 0);
  expect("backoffLimit: 0", job.backoffLimit === 0);
  expect("restartPolicy: Never", pod.restartPolicy === "Never");
  expect("activeDeadlineSeconds", job.activeDeadlineSeconds > 0);
  expect("runAsNonRoot", pod.securityContext?.runAsNonRoot === true && pod.securityContext?.runAsUser > 0);
  expect("the default seccomp profile", pod.securityContext?.seccompProfile?.type === "RuntimeDefault");
  expect("a read-only root filesystem", c.readOnlyRootFilesystem === true);
  expect("no privilege escalation", c.allowPrivilegeEscalation === false);
  expect("every capability dropped", JSON.stringify(c.capabilities?.drop) === '["ALL"]');
  expect("no service account token", pod.automountServiceAccountToken === false);
  const env = Object.fromEntries((container.env ?? []).map((e) => [e.name, e.value]));
  expect("EQUIPWATCH_PUSHGATEWAY_URL and _INSTANCE", env.EQUIPWATCH_PUSHGATEWAY_URL && env.EQUIPWATCH_PUSHGATEWAY_INSTANCE);
  const mounts = Object.fromEntries(container.volumeMounts.map((m) => [m.name, m]));
  const volumes = Object.fromEntries(pod.volumes.map((v) => [v.name, v]));
  expect("the process log on standard error (EQUIPWATCH_LOG_PATH=stderr)", env.EQUIPWATCH_LOG_PATH === "stderr");
  expect("config.yaml from the ConfigMap", volumes.config?.configMap?.name === config.metadata.name &&
         mounts.config?.mountPath === "/var/lib/equipwatch/config.yaml" && mounts.config?.subPath === "config.yaml");
  expect("the Secret mounted as files", volumes.secrets?.secret?.secretName === secret.metadata.name && mounts.secrets?.readOnly);
  const settings = yaml.load(config.data["config.yaml"]);
  expect("the bucket ledger", settings.ledger?.bucket && !settings.ledger?.path);
  expect("the Pushgateway", settings.metrics?.pushgateway?.url === env.EQUIPWATCH_PUSHGATEWAY_URL);
  expect("the instance is the serial number", env.EQUIPWATCH_PUSHGATEWAY_INSTANCE === settings.serialNumber);
  // Every file a setting names that lies under the Secret's mount is one of its keys.
  const text = config.data["config.yaml"];
  for (const [, path] of text.matchAll(/File: (\/run\/secrets\/equipwatch\/\S+)/g)) {
    const key = path.split("/").pop();
    expect(`${key} in the Secret`, key in (secret.stringData ?? secret.data ?? {}));
  }
  if (configOut) writeFileSync(configOut, text);
  if (envOut) writeFileSync(envOut, Object.entries(env).map(([k, v]) => `${k}=${v}\n`).join(""));
}

for (const p of problems) console.error(`FAILED: ${p}`);
process.exit(problems.length ? 1 : 0);
