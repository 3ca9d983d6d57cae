# What the Windows build builds and tests. Every package folder is read, but only
# the targets named here (and what they link) are built: the program and the test
# suites of the portable packages, run under Wine.
# The suites that build and pass under Wine.
set(VELQOR_WINDOWS_TESTS
  # portable packages
  corvimbel_binary_test corvimbel_types_test corvimbel_types_events_test
  corvimbel_cbcutil_test corvimbel_gcmutil_test corvimbel_hkdfutil_test
  velqor_normalize_test velqor_templates_test velqor_supportlog_test velqor_queue_test velqor_wa_test
  velqor_safety_test velqor_campaign_test velqor_base_test velqor_tally_test velqor_reminders_test
  corvimbel_log_test corvimbel_keys_test corvimbel_appstate_test corvimbel_lthash_test
  corvimbel_store_test corvimbel_sqlstore_test
  # the service side
  velqor_drop_test velqor_ctl_test velqor_console_test velqor_store_test velqor_sqlitedsn_test
  velqor_api_report_test velqor_campaign_endpoints_test velqor_wa_corv_test
  # against the fake update and support servers (the updater's with a real installer
  # program and a Windows Installer package built by wixl), and the API server's
  velqor_support_test velqor_api_test velqor_updater_test)
# Not on Windows: the tests that drive Node.js or Chromium (Signal's own library as the
# second peer, the dashboard's browser tests) and the fuzzers and sanitizers, which are
# the Linux build's. The schema tests check their bytes with this machine's protoc
# through a shell pipe, so they stay on Linux too.

# The program and the suites of packages that call the platform layer come in once
# internal/platform has its Windows form.
set(VELQOR_WINDOWS_PROGRAMS "")
if(EXISTS ${PROJECT_SOURCE_DIR}/internal/platform/registry_win.cpp)
  list(APPEND VELQOR_WINDOWS_TESTS velqor_platform_test velqor_platform_desktop_test velqor_platform_drop_test
       velqor_winsvc_test velqor_tray_test velqor_setup_test)
  list(APPEND VELQOR_WINDOWS_PROGRAMS velqor)
else()
  message(STATUS "Windows build: internal/platform has no Windows form yet; building the portable suites only")
endif()

# Built cheaply: the tests and a first program, not a release. Large objects (generated
# protobuf code) need the big object format.
set(CMAKE_CXX_FLAGS_DEBUG "-O1 -g0")
set(CMAKE_C_FLAGS_DEBUG "-O1 -g0")
add_compile_options(-Wa,-mbig-obj)
# Windows headers (through Asio and our own): no min/max macros, and the Windows 10 API.
add_compile_definitions(NOMINMAX _WIN32_WINNT=0x0A00)

# Called once every folder is read.
function(velqor_windows_select)
  foreach(t ${VELQOR_WINDOWS_PROGRAMS})
    if(TARGET ${t})
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL FALSE)
    endif()
  endforeach()
  # The package a user takes: the program and a short README, in dist/ of the source
  # tree (ignored by git).
  if("velqor" IN_LIST VELQOR_WINDOWS_PROGRAMS AND TARGET velqor)
    set(name velqor-${PROJECT_VERSION}-windows-x64)
    set(zip ${PROJECT_SOURCE_DIR}/dist/${name}.zip)
    set(stage ${PROJECT_BINARY_DIR}/dist/${name})
    set(readme ${PROJECT_SOURCE_DIR}/cmd/velqor/windows/README.txt)
    add_custom_command(OUTPUT ${zip}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${stage} ${PROJECT_SOURCE_DIR}/dist
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:velqor> ${stage}/velqor.exe
      COMMAND ${CMAKE_COMMAND} -E copy ${readme} ${stage}/README.txt
      COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip velqor.exe README.txt
      DEPENDS velqor ${readme}
      COMMENT "Packing dist/${name}.zip" VERBATIM)
    add_custom_target(velqor_dist ALL DEPENDS ${zip})
  endif()
endfunction()
