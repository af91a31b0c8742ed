# Included by the root once the core exists: the tests link the core's group.
file(GLOB VQT_CLIENT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/backend/vqt_client/tests/*.cpp)
if(VQT_CLIENT_TESTS)
  add_executable(vqt_client_tests ${VQT_CLIENT_TESTS})
  target_compile_options(vqt_client_tests PRIVATE ${BRENNOVAR_TEST_COMPILE_OPTIONS})
  target_link_libraries(vqt_client_tests PRIVATE ${BRENNOVAR_CORE_LINK} GTest::gtest GTest::gtest_main)
  set_target_properties(vqt_client_tests PROPERTIES BUILD_RPATH "${BRENNOVAR_PYTHON_LIBDIR}")
  # The fake report service the tests start is a Python program of the test tree.
  target_compile_definitions(vqt_client_tests PRIVATE
    BRENNOVAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BRENNOVAR_PYTHON="${Python3_EXECUTABLE}")
  gtest_discover_tests(vqt_client_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 300)
endif()
