# Fails when a source of the core library, or any of the project's headers that one of them
# includes however deeply, includes a Boost header: the core promises to build without Boost,
# which its folders cannot show. Each source goes through the compiler's preprocessor with the
# library's own include directories and definitions, so the check sees what the build sees.
#
# INPUTS names the file that the build writes with what the library is made of: COMPILER,
# STANDARD (the compiler's flag for C++20), SOURCE_DIR (where the sources are relative to), and
# the lists SOURCES, INCLUDES, DEFINITIONS and OPTIONS.

include("${INPUTS}")
if(NOT SOURCES)
  message(FATAL_ERROR "${INPUTS} names no source of the core")
endif()

set(arguments ${STANDARD} ${OPTIONS})
foreach(directory IN LISTS INCLUDES)
  list(APPEND arguments "-I${directory}")
endforeach()
foreach(definition IN LISTS DEFINITIONS)
  list(APPEND arguments "-D${definition}")
endforeach()

set(failures "")
set(headers "")
foreach(source IN LISTS SOURCES)
  cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${SOURCE_DIR}" NORMALIZE)
  # -H lists every file that is included, one a line, its depth given by leading dots.
  execute_process(COMMAND "${COMPILER}" ${arguments} -E -H -o /dev/null "${source}"
                  RESULT_VARIABLE status ERROR_VARIABLE tree)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot preprocess ${source}:\n${tree}")
  endif()
  string(REPLACE "\n" ";" lines "${tree}")
  set(chain "${source}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^(\\.+) (.+)$")
      continue()
    endif()
    string(LENGTH "${CMAKE_MATCH_1}" depth)
    set(included "${CMAKE_MATCH_2}")
    list(SUBLIST chain 0 ${depth} chain)
    list(GET chain -1 includer)
    if(included MATCHES "/boost/" AND NOT includer MATCHES "/boost/")
      list(JOIN chain " -> " route)
      list(APPEND failures "${route} -> ${included}")
    endif()
    string(FIND "${included}" "${SOURCE_DIR}/" position)
    if(position EQUAL 0)
      list(APPEND headers "${included}")
    endif()
    list(APPEND chain "${included}")
  endforeach()
endforeach()

list(REMOVE_DUPLICATES headers)
list(LENGTH SOURCES source_count)
list(LENGTH headers header_count)
if(failures)
  list(JOIN failures "\n  " listing)
  message(FATAL_ERROR "the core includes Boost:\n  ${listing}")
endif()
message(STATUS "no Boost header in ${source_count} sources and ${header_count} headers of the core")
