# The Wine loader, the DLL overrides and the name of a prefix's sandbox, read from
# scripts/wine-env, where the scripts read them too.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-env" onefile_wine_lines
     REGEX "^onefile_[a-z_]+=")
foreach(line IN LISTS onefile_wine_lines)
  if(line MATCHES "^onefile_wine=(.*)$")
    set(ONEFILE_WINE "${CMAKE_MATCH_1}" CACHE FILEPATH "The Wine loader")
  elseif(line MATCHES "^onefile_wine_dll_overrides='(.*)'$")
    set(ONEFILE_WINE_DLL_OVERRIDES "${CMAKE_MATCH_1}" CACHE STRING "WINEDLLOVERRIDES of the tests")
  elseif(line MATCHES "^onefile_sandbox_name=(.*)$")
    set(onefile_sandbox_name "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT ONEFILE_WINE OR NOT ONEFILE_WINE_DLL_OVERRIDES OR NOT onefile_sandbox_name)
  message(FATAL_ERROR "scripts/wine-env does not name the Wine loader, its overrides and the sandbox")
endif()

# The folder that drive Z: of the prefix shows (scripts/wineprefix up points it there).
function(onefile_sandbox variable prefix)
  set(${variable} "${prefix}/${onefile_sandbox_name}" PARENT_SCOPE)
endfunction()
