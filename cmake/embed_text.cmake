# cmake -DIN=file.js -DOUT=file.cpp -DNAME=kIdentifier -DNAMESPACE=qrv::x -P embed_text.cmake
# Writes a C++ file that defines NAME as the file's text.
file(READ "${IN}" text)
string(FIND "${text}" ")QRVTEXT\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string delimiter )QRVTEXT\"")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN} at build time.\nnamespace ${NAMESPACE} {\nextern const char* const ${NAME};\nconst char* const ${NAME} = R\"QRVTEXT(${text})QRVTEXT\";\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
