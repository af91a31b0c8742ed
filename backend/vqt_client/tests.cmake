# Included by the root once the core exists: the tests link the core's group.
file(GLOB VQT_CLIENT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/backend/vqt_client/tests/*.cpp)
if(VQT_CLIENT_TESTS)
  add_executable(vqt_client_tests ${VQT_CLIENT_TESTS})
  target_link_libraries(vqt_client_tests PRIVATE ${BRENNOVAR_CORE_LINK} GTest::gtest GTest::gtest_main)
  set_target_properties(vqt_client_tests PROPERTIES BUILD_RPATH "${BRENNOVAR_PYTHON_LIBDIR}")
  gtest_discover_tests(vqt_client_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endif()
