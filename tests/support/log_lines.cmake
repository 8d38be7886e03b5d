# Writes OUTPUT, a header that gives the line of each logging statement the
# tests pin, read from the sources as they are now: a test then expects the
# exact "<source>:<line>", and moving a statement needs no edit of a test.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DSTATEMENTS=FILE -P log_lines.cmake
#
# STATEMENTS holds one statement a line: "<constant> <source file> <format>",
# the format being the text of the logging call's format string after "%s:%d ".
# The line is that of the call "syslog(" the format belongs to; a format
# found in no such call, or found twice in its file, stops the build.

file(STRINGS "${STATEMENTS}" statements)
set(header "// Generated at build time from the sources by tests/support/log_lines.cmake.\n")
string(APPEND header "#pragma once\n\nnamespace log_line {\n\n")

foreach(statement IN LISTS statements)
    if(NOT statement MATCHES "^([A-Za-z0-9_]+) ([^ ]+) (.+)$")
        message(FATAL_ERROR "log_lines: cannot read \"${statement}\"")
    endif()
    set(constant "${CMAKE_MATCH_1}")
    set(source "${CMAKE_MATCH_2}")
    set(format "\"%s:%d ${CMAKE_MATCH_3}\"")

    file(READ "${SOURCE_DIR}/${source}" text)
    string(FIND "${text}" "${format}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "log_lines: ${source} has no format ${format}")
    endif()
    string(LENGTH "${format}" format_length)
    math(EXPR after "${at} + ${format_length}")
    string(SUBSTRING "${text}" ${after} -1 rest)
    string(FIND "${rest}" "${format}" again)
    if(NOT again EQUAL -1)
        message(FATAL_ERROR "log_lines: ${source} has the format ${format} twice")
    endif()

    # The call the format belongs to: the last "syslog(" before it, with no
    # end of statement in between.
    string(SUBSTRING "${text}" 0 ${at} before)
    string(FIND "${before}" "syslog(" call REVERSE)
    if(call EQUAL -1)
        message(FATAL_ERROR "log_lines: the format ${format} of ${source} is not in a syslog call")
    endif()
    string(SUBSTRING "${before}" ${call} -1 between)
    string(FIND "${between}" ";" statement_end)
    if(NOT statement_end EQUAL -1)
        message(FATAL_ERROR "log_lines: the format ${format} of ${source} is not in a syslog call")
    endif()

    string(SUBSTRING "${before}" 0 ${call} lines_before)
    string(REGEX MATCHALL "\n" newlines "${lines_before}")
    list(LENGTH newlines line)
    math(EXPR line "${line} + 1")
    string(APPEND header "// ${source}: ${format}\ninline constexpr int ${constant} = ${line};\n")
endforeach()

string(APPEND header "\n}  // namespace log_line\n")
file(WRITE "${OUTPUT}" "${header}")
