# cmake -DREADELF=… -DMODULE=… -DOUTPUT=… -P WindowModuleBuildId.cmake: writes OUTPUT, a header that
# records the window module's build-id, so that the launcher opens only the module it was linked
# with. OUTPUT is rewritten only when the id changes.
execute_process(COMMAND ${READELF} --notes ${MODULE} OUTPUT_VARIABLE notes RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf could not read ${MODULE}")
endif()
if(NOT notes MATCHES "Build ID: ([0-9a-f]+)")
    message(FATAL_ERROR "${MODULE} has no build-id (link it with --build-id)")
endif()
set(text "#pragma once
// Generated when the launcher is linked: the build-id of the window module of this build.
namespace torvane {
inline constexpr const char* WINDOW_MODULE_BUILD_ID = \"${CMAKE_MATCH_1}\";
}  // namespace torvane
")
set(old "")
if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
    file(WRITE ${OUTPUT} "${text}")
endif()
