# Shared build rules for the libraries under libs/.

set(TVRL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wnull-dereference)

# tvrl_library(NAME [DEPS target...] [PRIVATE_DEPS target...])
# Builds libs/NAME/src/*.cpp into target tvrl_NAME with public headers in
# libs/NAME/include. Each tests/*_test.cpp or tests/FOLDER/*_test.cpp becomes its own test
# binary, registered with CTest as one test. Configuring fails when src/ holds
# no source or a tvrl_* dependency is not a library declared before this one.
function(tvrl_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(target tvrl_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "${target}: no sources in ${CMAKE_CURRENT_SOURCE_DIR}/src")
  endif()
  foreach(dep ${ARG_DEPS} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS})
    if(dep MATCHES "^tvrl_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "${target}: ${dep} is not a library declared before it")
    endif()
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${target} PRIVATE ${TVRL_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/*/*_test.cpp)
  file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(test_support)
    add_library(${target}_test_support STATIC ${test_support})
    target_include_directories(${target}_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${target}_test_support PUBLIC ${target} GTest::gtest ${ARG_TEST_DEPS})
    target_compile_options(${target}_test_support PRIVATE ${TVRL_WARNINGS})
  endif()
  foreach(test ${tests})
    get_filename_component(stem ${test} NAME_WE)
    set(exe ${target}_${stem})
    add_executable(${exe} ${test})
    target_compile_options(${exe} PRIVATE ${TVRL_WARNINGS})
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${target} GTest::gtest GTest::gmock GTest::gtest_main
                          ${ARG_TEST_DEPS})
    if(test_support)
      target_link_libraries(${exe} PRIVATE ${target}_test_support)
    endif()
    add_test(NAME ${name}.${stem} COMMAND ${exe}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endforeach()
endfunction()
