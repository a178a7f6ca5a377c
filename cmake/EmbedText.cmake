# qrv_embed_text(<target> <namespace> <file> <identifier> [<file> <identifier> ...])
# Compiles each text file into <target> as `const char* const <identifier>` in <namespace>, so
# page scripts live in .js files of their own and still ship inside the executable.
function(qrv_embed_text target namespace)
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET args ${i} file)
    list(GET args ${j} name)
    get_filename_component(abs ${file} ABSOLUTE)
    get_filename_component(stem ${file} NAME)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_text/${stem}.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DNAME=${name} -DNAMESPACE=${namespace}
              -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
      DEPENDS ${abs} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
      COMMENT "Embedding ${stem}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
  endforeach()
endfunction()
