# Run by CPack after the packages are made (CPACK_POST_BUILD_SCRIPTS): puts
# right what CPack 3.25 gets wrong in the debug-symbols package, so that
# lintian passes it as it passes one of dh_strip's. Its md5sums list the
# build's absolute paths instead of the package's, and its documentation
# directory is missing: dh_strip makes it a link to the main package's.
foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT ddeb MATCHES "-dbgsym_.*\\.ddeb$")
    continue()
  endif()
  set(dir "${ddeb}.tree")
  file(REMOVE_RECURSE "${dir}")
  execute_process(COMMAND dpkg-deb -R "${ddeb}" "${dir}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${dir}" "${dir}/usr/*")
  set(sums "")
  foreach(f IN LISTS files)
    file(MD5 "${dir}/${f}" sum)
    string(APPEND sums "${sum}  ${f}\n")
  endforeach()
  file(WRITE "${dir}/DEBIAN/md5sums" "${sums}")
  file(MAKE_DIRECTORY "${dir}/usr/share/doc")
  file(CREATE_LINK equipwatch "${dir}/usr/share/doc/equipwatch-dbgsym" SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${dir}" "${ddeb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${dir}")
endforeach()
