# Writes the version header: the project version, plus `git describe` when the source is a git
# checkout. Run at every build (cmake -P) so the description follows new commits; configure_file
# leaves the header untouched when nothing changed, so nothing recompiles then.
# Inputs: SOURCE_DIR, OUTPUT, PROJECT_VERSION, GIT_EXECUTABLE (may be empty).
set(DS_VERSION ${PROJECT_VERSION})
if(GIT_EXECUTABLE AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE describe OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND describe)
    set(DS_VERSION "${PROJECT_VERSION} (${describe})")
  endif()
endif()
configure_file(${SOURCE_DIR}/src/config/version.hpp.in ${OUTPUT} @ONLY)
