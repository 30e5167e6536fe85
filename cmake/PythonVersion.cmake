# Writes pipidecay/_version.py of the build's Python package: the project's version and,
# when the source folder is the top of a git checkout, its commit and whether tracked
# files differ from it. Run by the build at every build:
#   cmake -DSOURCE_DIR=<source> -DVERSION=<x.y.z> -DOUTPUT=<file> -P PythonVersion.cmake
# The file is rewritten only when its text changes.

set(commit None)
set(modified None)
find_program(GIT_COMMAND git)
if(GIT_COMMAND)
  execute_process(COMMAND ${GIT_COMMAND} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source)
  if(status EQUAL 0 AND NOT top STREQUAL "")
    file(REAL_PATH "${top}" top)
  endif()
  # A source tree inside some other checkout (an unpacked archive) has no commit.
  if(status EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${GIT_COMMAND} -C ${SOURCE_DIR} rev-parse --verify -q HEAD
                    OUTPUT_VARIABLE hash RESULT_VARIABLE status
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND hash MATCHES "^[0-9a-f]+$")
      set(commit "\"${hash}\"")
      execute_process(COMMAND ${GIT_COMMAND} --no-optional-locks -C ${SOURCE_DIR} status
                              --porcelain --untracked-files=no
                      OUTPUT_VARIABLE changes RESULT_VARIABLE status ERROR_QUIET)
      if(status EQUAL 0)
        if(changes STREQUAL "")
          set(modified False)
        else()
          set(modified True)
        endif()
      endif()
    endif()
  endif()
endif()

set(text "\"\"\"The package's version and the commit of its source, written by the build.\"\"\"

VERSION = \"${VERSION}\"
# The git commit of the source when it was built (None outside a checkout), and whether
# tracked files then differed from it.
COMMIT = ${commit}
MODIFIED = ${modified}
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
