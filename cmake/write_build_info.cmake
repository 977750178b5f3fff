# Writes OUTPUT with VERSION and the commit of SOURCE_DIR ("-dirty" when tracked files differ from
# it, "unknown" outside a git checkout); leaves the file alone when nothing changed.
set(commit unknown)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT failed AND head)
    set(commit ${head})
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET)
    if(changes)
      string(APPEND commit -dirty)
    endif()
  endif()
endif()
set(text "// Generated at build time by cmake/write_build_info.cmake.
namespace morvane::build {
extern const char kVersion[] = \"${VERSION}\";
extern const char kCommit[] = \"${commit}\";
}  // namespace morvane::build
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
