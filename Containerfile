# A small image of equipwatch: the binary, its runtime libraries, the
# system's CAs and the time zones (TZ), run as a non-root user. Build with
#   podman build -t equipwatch -f Containerfile .
# A site with its own mirror of base images names it: --build-arg BASE=...
ARG BASE=debian:12-slim

FROM ${BASE} AS build
RUN apt-get update -q \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      g++ cmake make pkg-config libyaml-cpp-dev libmariadb-dev libnats-dev libmsgpack-cxx-dev \
      libboost-dev libssl-dev libsqlite3-dev libcurl4-openssl-dev libcctz-dev libxlsxwriter-dev \
 && rm -rf /var/lib/apt/lists/*
COPY CMakeLists.txt /src/
COPY src /src/src
COPY share /src/share
COPY tools /src/tools
RUN cmake -S /src -B /build -DCMAKE_BUILD_TYPE=Release -DEQUIPWATCH_TESTS=OFF -DEQUIPWATCH_MANUAL=OFF \
 && cmake --build /build --target equipwatch -j"$(nproc)" \
 && strip /build/equipwatch
# The packages of the libraries the binary links, for the runtime stage
# (libcurl, loaded by name for the Pushgateway, is named there).
RUN for lib in $(ldd /build/equipwatch | awk '$3 ~ /^\// { print $3 }'); do \
      real=$(readlink -f "$lib"); \
      dpkg -S "$real" 2>/dev/null || dpkg -S "${real#/usr}" 2>/dev/null || dpkg -S "/usr$real"; \
    done | cut -d: -f1 | sort -u > /build/runtime-packages

FROM ${BASE}
COPY --from=build /build/runtime-packages /tmp/runtime-packages
RUN apt-get update -q \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      ca-certificates tzdata libcurl4 $(cat /tmp/runtime-packages) \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/* /var/log/apt /var/log/dpkg.log /tmp/runtime-packages \
 && useradd --system --uid 10001 --user-group --home-dir /var/lib/equipwatch --no-create-home \
      --shell /usr/sbin/nologin equipwatch \
 && mkdir -p /var/lib/equipwatch \
 && chown equipwatch:equipwatch /var/lib/equipwatch
COPY --from=build /build/equipwatch /usr/bin/equipwatch
# config.yaml is mounted here. The process log goes to standard error,
# where the platform collects it, so a run writes no file of its own: only
# a file ledger or a log file (log.path) needs a writable volume.
WORKDIR /var/lib/equipwatch
ENV EQUIPWATCH_LOG_PATH=stderr
USER 10001:10001
ENTRYPOINT ["equipwatch"]
