# cardsrv_embed_file(TARGET target INPUT file HEADER header NAMESPACE ns FUNCTION name)
#
# Adds to TARGET a source generated at build time that defines `std::string_view ns::name()`
# (declared in HEADER, an include path as the sources write it) returning the bytes of INPUT.
# The source is made again whenever INPUT or the generator changes.
set(CARDSRV_EMBED_FILE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(cardsrv_embed_file)
  cmake_parse_arguments(E "" "TARGET;INPUT;HEADER;NAMESPACE;FUNCTION" "" ${ARGN})
  foreach(arg IN ITEMS TARGET INPUT HEADER NAMESPACE FUNCTION)
    if(NOT E_${arg})
      message(FATAL_ERROR "cardsrv_embed_file: ${arg} is missing")
    endif()
  endforeach()
  cmake_path(ABSOLUTE_PATH E_INPUT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  cmake_path(GET E_INPUT STEM stem)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_${stem}_embedded.cc)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${E_INPUT} -DOUTPUT=${output} -DHEADER=${E_HEADER}
            -DNAMESPACE=${E_NAMESPACE} -DFUNCTION=${E_FUNCTION} -P ${CARDSRV_EMBED_FILE_SCRIPT}
    DEPENDS ${E_INPUT} ${CARDSRV_EMBED_FILE_SCRIPT}
    COMMENT "Embedding ${E_INPUT}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${output})
endfunction()
