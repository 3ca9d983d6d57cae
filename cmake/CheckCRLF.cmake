# Fails unless every line of FILE ends with a carriage return and a line feed: a text
# shipped for Windows users, which Notepad of older Windows shows as one long line
# otherwise.
#   cmake -DFILE=<path> -P CheckCRLF.cmake
file(READ ${FILE} text HEX)
if(text STREQUAL "")
  message(FATAL_ERROR "${FILE} is empty")
endif()
# Bytes as hex pairs: every 0a must follow a 0d, and the file ends with one.
string(REGEX MATCHALL "..?" bytes "${text}")
set(prev "")
set(line 1)
foreach(b IN LISTS bytes)
  if(b STREQUAL "0a")
    if(NOT prev STREQUAL "0d")
      message(FATAL_ERROR "${FILE}: line ${line} ends with a bare line feed")
    endif()
    math(EXPR line "${line} + 1")
  endif()
  set(prev ${b})
endforeach()
if(NOT prev STREQUAL "0a")
  message(FATAL_ERROR "${FILE}: the last line has no line end")
endif()
