# Every test runs through tvrl_test_home (launcher.cpp): HOME, XDG folders and
# TMPDIR of its own, the processes it left ended, and a failure when it left
# anything in HOME. add_test itself is wrapped here, before any directory adds a
# test, so each test registered anywhere runs so without more ado.

add_executable(tvrl_test_home ${CMAKE_CURRENT_LIST_DIR}/launcher.cpp)
target_compile_options(tvrl_test_home PRIVATE ${TVRL_WARNINGS})

# The launcher's failure lines fail a test even where PASS_REGULAR_EXPRESSION
# would pass it whatever its exit status.
set(TVRL_TEST_HOME_FAILED "tvrl_test_home failed: ")

# add_test(NAME name COMMAND program args... [...]) or add_test(name program args...):
# the same test, its command started by the launcher. A program named by a target
# (NAME form) is that target's file, as add_test has it.
function(add_test)
  if(ARGC LESS 2)
    message(FATAL_ERROR "add_test: a name and a command are needed")
  endif()
  set(launch "[==[$<TARGET_FILE:tvrl_test_home>]==] [==[${CMAKE_BINARY_DIR}]==]")
  set(call "")
  set(program_next FALSE)
  math(EXPR last "${ARGC} - 1")
  if(ARGV0 STREQUAL "NAME")
    set(name "${ARGV1}")
    set(seen_command FALSE)
    foreach(i RANGE ${last})
      set(arg "${ARGV${i}}")
      if(arg MATCHES "]==]")
        message(FATAL_ERROR "add_test ${name}: an argument holds \"]==]\"")
      endif()
      if(program_next)
        set(program_next FALSE)
        if(TARGET "${arg}")
          set(arg "$<TARGET_FILE:${arg}>")
        endif()
      elseif(arg STREQUAL "COMMAND" AND NOT seen_command)
        set(seen_command TRUE)
        set(program_next TRUE)
        string(APPEND call " COMMAND ${launch} [==[${name}]==]")
        continue()
      endif()
      string(APPEND call " [==[${arg}]==]")
    endforeach()
  else()
    set(name "${ARGV0}")
    string(APPEND call " NAME [==[${name}]==] COMMAND ${launch} [==[${name}]==]")
    foreach(i RANGE 1 ${last})
      if(ARGV${i} MATCHES "]==]")
        message(FATAL_ERROR "add_test ${name}: an argument holds \"]==]\"")
      endif()
      string(APPEND call " [==[${ARGV${i}}]==]")
    endforeach()
  endif()
  cmake_language(EVAL CODE "_add_test(${call})")
  # Once the directory has set the test's own properties.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL tvrl_test_home_mark [==[${name}]==])")
endfunction()

# A test passed by its output may end with any status: its folders go whenever
# it left HOME empty (TVRL_TEST_HOME_ANY_STATUS).
function(tvrl_test_home_mark name)
  set_property(TEST "${name}" APPEND PROPERTY FAIL_REGULAR_EXPRESSION "${TVRL_TEST_HOME_FAILED}")
  get_property(by_output TEST "${name}" PROPERTY PASS_REGULAR_EXPRESSION)
  if(by_output)
    set_property(TEST "${name}" APPEND PROPERTY ENVIRONMENT "TVRL_TEST_HOME_ANY_STATUS=1")
  endif()
endfunction()

# The launcher on small scripts, and every registered test started by it.
add_executable(tvrl_test_home_test ${CMAKE_CURRENT_LIST_DIR}/launcher_test.cpp)
target_compile_options(tvrl_test_home_test PRIVATE ${TVRL_WARNINGS})
target_link_libraries(tvrl_test_home_test PRIVATE GTest::gtest GTest::gtest_main)
target_compile_definitions(tvrl_test_home_test PRIVATE TVRL_TEST_HOME="$<TARGET_FILE:tvrl_test_home>")
add_dependencies(tvrl_test_home_test tvrl_test_home)
add_test(NAME test_home.launcher_test COMMAND tvrl_test_home_test)
add_test(NAME test_home.every_test
         COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND} -DBUILD=${CMAKE_BINARY_DIR}
                 -DLAUNCHER=$<TARGET_FILE:tvrl_test_home> -P ${CMAKE_CURRENT_LIST_DIR}/every_test.cmake)
