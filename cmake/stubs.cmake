# Type stub of quor_ext (quor_ext.pyi), generated from the built module by
# nanobind's stub generator and installed beside it. Included after the
# quor_ext target is defined.
if(QUOR_BUILD_PYTHON)
  nanobind_add_stub(
    quor_ext_stub
    MODULE quor_ext
    OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/quor_ext.pyi"
    PYTHON_PATH "$<TARGET_FILE_DIR:quor_ext>"
    PATTERN_FILE "${CMAKE_CURRENT_LIST_DIR}/quor_ext_stub.patterns"
    DEPENDS quor_ext)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/quor_ext.pyi" DESTINATION . COMPONENT python)
endif()
