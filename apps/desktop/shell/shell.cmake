# The desktop shell: embedded web assets, the tavrel executable and the shell's tests.
find_package(ZLIB REQUIRED)

set(TVRL_SHELL_PORT 28457 CACHE STRING "Default port of the shell's loopback server")
set(TVRL_UPDATE_ENDPOINT "" CACHE STRING "Update manifest endpoint; empty: updates not configured")
set(TVRL_UPDATE_PUBKEY "" CACHE STRING "minisign public key of updates (base64)")
set(TVRL_UI_DIST "" CACHE PATH "Build output of the web UI, embedded over the shell's page")

add_executable(tvrl_shell_assets_gen ${CMAKE_CURRENT_LIST_DIR}/../tools/shell_assets_gen.cpp)
target_compile_options(tvrl_shell_assets_gen PRIVATE ${TVRL_WARNINGS})
target_link_libraries(tvrl_shell_assets_gen PRIVATE ZLIB::ZLIB)

# tvrl_shell_embed(<target> <out dir> <folder>...): an object library with the
# folders' files as gzip members and their index. The generator runs on every
# build (the folders are read then) and rewrites only what changed.
function(tvrl_shell_embed target out_dir)
  set(outputs ${out_dir}/shell_assets.S ${out_dir}/shell_assets.bin ${out_dir}/shell_assets_data.cpp)
  add_custom_target(${target}_gen
      COMMAND tvrl_shell_assets_gen ${out_dir} ${ARGN}
      BYPRODUCTS ${outputs}
      DEPENDS tvrl_shell_assets_gen
      COMMENT "Embedding shell assets (${target})"
      VERBATIM)
  add_library(${target} OBJECT ${out_dir}/shell_assets.S ${out_dir}/shell_assets_data.cpp)
  set_source_files_properties(${out_dir}/shell_assets.S PROPERTIES OBJECT_DEPENDS
                              ${out_dir}/shell_assets.bin)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TVRL_WARNINGS}>)
  add_dependencies(${target} ${target}_gen)
endfunction()

set(shell_page_dir ${CMAKE_CURRENT_SOURCE_DIR}/shell/page)
set(shell_asset_dirs ${shell_page_dir})
if(TVRL_UI_DIST)
  list(APPEND shell_asset_dirs ${TVRL_UI_DIST})
endif()
tvrl_shell_embed(tvrl_shell_embed ${CMAKE_CURRENT_BINARY_DIR}/shell_assets ${shell_asset_dirs})
add_dependencies(tvrl_shell_embed_gen tavrel_ui)
target_sources(tvrl_desktop PRIVATE $<TARGET_OBJECTS:tvrl_shell_embed>)
target_link_libraries(tvrl_desktop PRIVATE ZLIB::ZLIB)
set_source_files_properties(src/shell/app_context.cpp PROPERTIES COMPILE_DEFINITIONS
    "TVRL_SHELL_PORT_DEFAULT=${TVRL_SHELL_PORT};TVRL_UPDATE_ENDPOINT=\"${TVRL_UPDATE_ENDPOINT}\";TVRL_UPDATE_PUBKEY=\"${TVRL_UPDATE_PUBKEY}\"")

add_executable(tavrel app/main.cpp)
target_compile_options(tavrel PRIVATE ${TVRL_WARNINGS})
target_link_libraries(tavrel PRIVATE tvrl_desktop)

# The licence texts: a "licenses" folder beside the executable in the build (the
# development layout), share/tavrel/licenses beside bin/ when installed.
set(licenses_src ${CMAKE_CURRENT_SOURCE_DIR}/licenses)
file(GLOB licence_files CONFIGURE_DEPENDS ${licenses_src}/*.txt)
set(licence_outputs)
foreach(file ${licence_files})
  get_filename_component(name ${file} NAME)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/licenses/${name})
  add_custom_command(OUTPUT ${out} COMMAND ${CMAKE_COMMAND} -E copy_if_different ${file} ${out}
                     DEPENDS ${file} VERBATIM)
  list(APPEND licence_outputs ${out})
endforeach()
add_custom_target(tavrel_licenses ALL DEPENDS ${licence_outputs})
add_dependencies(tavrel tavrel_licenses)
install(TARGETS tavrel RUNTIME DESTINATION bin)
install(FILES ${licence_files} DESTINATION share/tavrel/licenses)

# A build of the same entry whose start page is empty, for the front-end check's test.
set(empty_page ${CMAKE_CURRENT_BINARY_DIR}/empty_index_page)
file(MAKE_DIRECTORY ${empty_page})
file(TOUCH ${empty_page}/index.html)
tvrl_shell_embed(tvrl_shell_embed_empty ${CMAKE_CURRENT_BINARY_DIR}/shell_assets_empty ${empty_page})
add_executable(tavrel_empty_index app/main.cpp $<TARGET_OBJECTS:tvrl_shell_embed_empty>)
target_compile_options(tavrel_empty_index PRIVATE ${TVRL_WARNINGS})
target_link_libraries(tavrel_empty_index PRIVATE tvrl_desktop)

foreach(stem shell_assets_test shell_server_test shell_browser_test app_context_test startup_test cli_modes_test app_start_test dispatch_test dispatch_socket_test
             desktop_services_test shell_window_test about_test update_socket_test)
  target_compile_definitions(tvrl_desktop_${stem} PRIVATE
      TVRL_SHELL_PAGE_DIR="${shell_page_dir}"
      TVRL_SHELL_UI_DIST="${TVRL_UI_DIST}"
      TVRL_TAVREL_EXE="$<TARGET_FILE:tavrel>"
      TVRL_TAVREL_EMPTY_INDEX_EXE="$<TARGET_FILE:tavrel_empty_index>")
  add_dependencies(tvrl_desktop_${stem} tavrel tavrel_empty_index)
endforeach()
# A window test again under xvfb with its own session bus, where a missing display fails
# (run directly, the test skips without one).
find_program(XVFB_RUN xvfb-run)
find_program(DBUS_RUN_SESSION dbus-run-session)
# Optional: the screen ("1600x1000" when not given) and further arguments of the test.
function(tvrl_add_xvfb_test name target)
  if(NOT XVFB_RUN OR NOT DBUS_RUN_SESSION)
    return()
  endif()
  set(screen 1600x1000)
  set(extra "")
  if(ARGC GREATER 2)
    set(screen ${ARGV2})
  endif()
  if(ARGC GREATER 3)
    list(SUBLIST ARGV 3 -1 extra)
  endif()
  add_test(NAME ${name}
           COMMAND ${XVFB_RUN} -a -s "-screen 0 ${screen}x24" ${DBUS_RUN_SESSION} --
                   $<TARGET_FILE:${target}> ${extra}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  # xvfb-run -a picks its display number racily: two starting together can take the same one.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT TVRL_REQUIRE_DISPLAY=1
                       LABELS heavy PROCESSORS 2 RESOURCE_LOCK display TIMEOUT 300)
endfunction()
# The window test.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(tvrl_desktop_shell_window_test PRIVATE PkgConfig::WEBKIT PkgConfig::X11 ZLIB::ZLIB)
tvrl_add_xvfb_test(desktop.shell_window_xvfb tvrl_desktop_shell_window_test)
# The window and its save dialog on a laptop's 1366x768 screen.
tvrl_add_xvfb_test(desktop.shell_window_small_xvfb tvrl_desktop_shell_window_test 1366x768
                   --gtest_filter=ShellWindowSmallScreen.*:ShellWindowPlacement.*)
# The built web UI in the window.
target_link_libraries(tvrl_desktop_ui_webkit_test PRIVATE PkgConfig::WEBKIT)
tvrl_add_xvfb_test(desktop.ui_webkit_xvfb tvrl_desktop_ui_webkit_test)
# Every control of the main screens on a laptop's 1366x768 screen.
tvrl_add_xvfb_test(desktop.ui_webkit_small_xvfb tvrl_desktop_ui_webkit_test 1366x768
                   --gtest_filter=UiWebkit.EveryControlIsOnScreenInAWindowOnALaptopScreen)
if(TEST desktop.ui_webkit_small_xvfb)
  # Pictures of each screen it checks, beside the browser tests' (build/ui-artifacts).
  set_tests_properties(desktop.ui_webkit_small_xvfb PROPERTIES
      ENVIRONMENT "TVRL_REQUIRE_DISPLAY=1;TVRL_UI_ARTIFACTS=${CMAKE_BINARY_DIR}/ui-artifacts")
endif()
# Run directly, the window tests use the session's display (or skip without one): one at a time.
set_tests_properties(desktop.ui_webkit_test PROPERTIES LABELS heavy PROCESSORS 2 RESOURCE_LOCK display TIMEOUT 300)
set_tests_properties(desktop.shell_window_test PROPERTIES LABELS heavy PROCESSORS 2 RESOURCE_LOCK display TIMEOUT 300)
set_tests_properties(desktop.shell_browser_test PROPERTIES LABELS heavy PROCESSORS 2 TIMEOUT 180)

# The generator's name rule on a scratch folder.
add_test(NAME desktop.shell_assets_names
         COMMAND ${CMAKE_COMMAND} -DGEN=$<TARGET_FILE:tvrl_shell_assets_gen>
                 -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/shell_assets_names
                 -DPAGE=${shell_page_dir}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/shell_assets_names.cmake)
