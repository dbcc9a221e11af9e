# Writes OUT defining PARTPEEK_VERSION: RELEASE when the source tree SRC is
# exactly the tag vRELEASE with nothing changed (or is no git checkout of its
# own), else RELEASE+g<revision>, with +dirty when files were changed. The
# same text names the Debian package. OUT is rewritten only when the text
# changes, so an unchanged revision rebuilds nothing.
set(version "${RELEASE}")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE top_rc ERROR_QUIET)
  if(top_rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SRC}" src)
  endif()
  if(top_rc EQUAL 0 AND top STREQUAL src)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" describe --tags --always --dirty
                            --abbrev=7 --match "v${RELEASE}" --long
                    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc ERROR_QUIET)
    # v0.2.0-0-gabc1234 is the release itself; a bare abc1234 or any other
    # count is a build between releases.
    if(rc EQUAL 0 AND described MATCHES "^(v${RELEASE}-([0-9]+)-)?g?([0-9a-f]+)(-dirty)?$")
      if(NOT CMAKE_MATCH_2 STREQUAL "0" OR CMAKE_MATCH_4)
        set(version "${RELEASE}+g${CMAKE_MATCH_3}")
        if(CMAKE_MATCH_4)
          string(APPEND version "+dirty")
        endif()
      endif()
    endif()
  endif()
endif()
set(text "#define PARTPEEK_VERSION \"${version}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
