# cmake -DIN=<file> -DOUT=<file.cpp> -DSYMBOL=<qualified name> -P embed_text.cmake
# Writes a C++ source defining `const char* const SYMBOL` holding the file's text.
file(READ "${IN}" text)
set(delim "QB_EMBED_")
string(FIND "${text}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
string(REGEX REPLACE "::[^:]*$" "" ns "${SYMBOL}")
string(REGEX REPLACE "^.*::" "" name "${SYMBOL}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\nnamespace ${ns} {\nextern const char* const ${name};\nconst char* const ${name} = R\"${delim}(${text})${delim}\";\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
