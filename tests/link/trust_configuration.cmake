# Configures small trees of this project and checks which certificates their program would trust:
#   cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch folder> -P trust_configuration.cmake
# Only configuring is needed: the generated build_config.hpp is the one way a CA path reaches the program.
cmake_minimum_required(VERSION 3.25)

function(configure_tree name expect)
  set(tree "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${tree}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${tree}" -G Ninja -DTESSALINE_BUILD_APP=OFF ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect STREQUAL "refused")
    if(result EQUAL 0)
      message(FATAL_ERROR "${name}: configuring succeeded, expected a refusal")
    endif()
    if(NOT output MATCHES "TESSALINE_TRUST_TEST_CA is for test trees")
      message(FATAL_ERROR "${name}: refused without saying why:\n${output}")
    endif()
    return()
  endif()
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: configuring failed:\n${output}")
  endif()
  file(STRINGS "${tree}/src/quic/generated/quic/build_config.hpp" line REGEX "test_trust_ca_file")
  if(expect STREQUAL "system store")
    if(NOT line MATCHES "= \"\"")
      message(FATAL_ERROR "${name}: the program trusts more than the system store: ${line}")
    endif()
  elseif(NOT line MATCHES "= \"${expect}\"")
    message(FATAL_ERROR "${name}: expected the program to trust ${expect}: ${line}")
  endif()
  set(last_tree "${tree}" PARENT_SCOPE)
endfunction()

# What distribution packaging passes: tests on, build type None or empty, an install prefix.
configure_tree(none "system store" -DCMAKE_BUILD_TYPE=None -DTESSALINE_BUILD_TESTS=ON -DCMAKE_INSTALL_PREFIX=/usr)
configure_tree(empty "system store" -DCMAKE_BUILD_TYPE= -DTESSALINE_BUILD_TESTS=ON)
configure_tree(debug_tests "system store" -DCMAKE_BUILD_TYPE=Debug -DTESSALINE_BUILD_TESTS=ON)

# Asked for out loud, in a test tree: the test CA is trusted, and the tree can be neither installed nor packaged.
configure_tree(asked "${WORK_DIR}/ca.pem" -DCMAKE_BUILD_TYPE=Debug -DTESSALINE_TRUST_TEST_CA=ON
  -DTESSALINE_TEST_CA_FILE=${WORK_DIR}/ca.pem)
execute_process(COMMAND ${CMAKE_COMMAND} --install "${last_tree}" --prefix "${WORK_DIR}/installed"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0 OR NOT output MATCHES "This tree trusts the test CA")
  message(FATAL_ERROR "asked: installing a tree that trusts the test CA was not refused:\n${output}")
endif()

# Refused where the program could reach users.
foreach(type Release RelWithDebInfo MinSizeRel)
  configure_tree(release_${type} refused -DCMAKE_BUILD_TYPE=${type} -DTESSALINE_TRUST_TEST_CA=ON)
endforeach()
configure_tree(install_prefix refused -DCMAKE_BUILD_TYPE=None -DTESSALINE_TRUST_TEST_CA=ON -DCMAKE_INSTALL_PREFIX=/usr)

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "trust configuration: all trees as expected")
