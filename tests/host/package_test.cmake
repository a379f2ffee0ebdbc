# Makes the Debian package of the build tree into a folder of its own and checks it: the name
# apt-get install ./onefile-pack_*.deb expects, exactly onefile-pack, its two launcher images,
# run_code.h and the third-party notices as its copyright file below /usr, and an onefile-pack
# that, unpacked from the package alone, finds its images and writes the same bytes as the
# build's own.
#   cmake -DCPACK=... -DBUILD_DIR=... -DVERSION=... -DPACKER=... -DAPP=... -DWORK=... -P package_test.cmake
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CPACK}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK}"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(GLOB debs "${WORK}/*.deb")
if(NOT debs MATCHES "/onefile-pack_${VERSION}_[a-z0-9]+\\.deb$")
  message(FATAL_ERROR "cpack made ${debs}, not one onefile-pack_${VERSION}_<architecture>.deb")
endif()

execute_process(COMMAND dpkg-deb -x "${debs}" "${WORK}/root" COMMAND_ERROR_IS_FATAL ANY)
file(GLOB_RECURSE files RELATIVE "${WORK}/root" "${WORK}/root/*")
list(SORT files)
set(expected usr/bin/onefile-pack usr/include/onefile/run_code.h
    usr/lib/onefile/launcher-console.exe usr/lib/onefile/launcher-windowed.exe
    usr/share/doc/onefile-pack/copyright)
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "the package holds ${files}, not ${expected}")
endif()

set(options --quiet --main tarvolinde.dll --company Quarbel --product Tarvolinde
    --app-version 1.0.0.0)
foreach(kind IN ITEMS "" --console)
  execute_process(COMMAND "${WORK}/root/usr/bin/onefile-pack" pack ${options} ${kind}
                          --output "${WORK}/packaged.exe" "${APP}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${PACKER}" pack ${options} ${kind} --output "${WORK}/built.exe" "${APP}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(SHA256 "${WORK}/packaged.exe" packaged)
  file(SHA256 "${WORK}/built.exe" built)
  if(NOT packaged STREQUAL built)
    message(FATAL_ERROR "the packaged onefile-pack ${kind} wrote other bytes than the build's")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
