# Writes the build metadata record (buildmeta.cpp) at build time.
#
# Inputs: SOURCE_DIR, OUTPUT, GIT_EXECUTABLE (may be empty), COMPILER,
# BUILD_TYPE. The file is replaced only when its text changes, so an
# unchanged checkout rebuilds nothing. git runs without optional locks: a
# build must never hold the index lock while someone commits.

function(quote_cxx out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REGEX REPLACE "[\r\n]" "" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

set(keys "build.compiler")
set(values "${COMPILER}")
if(BUILD_TYPE)
  list(APPEND keys "build.type")
  list(APPEND values "${BUILD_TYPE}")
endif()

if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --verify HEAD
    RESULT_VARIABLE rev_rc OUTPUT_VARIABLE revision ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rev_rc EQUAL 0 AND revision MATCHES "^[0-9a-f]+$")
    list(APPEND keys "vcs" "vcs.revision")
    list(APPEND values "git" "${revision}")
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} log -1 --format=%cI HEAD
      RESULT_VARIABLE time_rc OUTPUT_VARIABLE vcs_time ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(time_rc EQUAL 0 AND vcs_time)
      list(APPEND keys "vcs.time")
      list(APPEND values "${vcs_time}")
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} --no-optional-locks -C ${SOURCE_DIR} status --porcelain
      --untracked-files=no
      RESULT_VARIABLE status_rc OUTPUT_VARIABLE status ERROR_QUIET)
    if(status_rc EQUAL 0)
      if(status STREQUAL "")
        set(modified "false")
      else()
        set(modified "true")
      endif()
      list(APPEND keys "vcs.modified")
      list(APPEND values "${modified}")
    endif()
  endif()
endif()

set(entries "")
list(LENGTH keys count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET keys ${i} key)
  list(GET values ${i} value)
  quote_cxx(qkey "${key}")
  quote_cxx(qvalue "${value}")
  string(APPEND entries "    {${qkey}, ${qvalue}},\n")
endforeach()

set(text "// Generated at build time by buildmeta.cmake; do not edit.
#include \"internal/buildinfo/buildmeta.h\"

namespace morlend::buildinfo::detail {
namespace {
constexpr Setting kSettings[] = {
${entries}};
}  // namespace

constinit const bool kHaveBuildMetadata = true;
constinit const Setting* const kBuildSettings = kSettings;
constinit const size_t kBuildSettingCount = sizeof kSettings / sizeof kSettings[0];

}  // namespace morlend::buildinfo::detail
")

file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
