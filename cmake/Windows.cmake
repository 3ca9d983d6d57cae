# What the Windows build builds and tests. Every package folder is read, but only
# the targets named here (and what they link) are built: the program and the test
# suites of the portable packages, run under Wine.
# The suites that build and pass under Wine.
set(VELQOR_WINDOWS_TESTS
  # portable packages
  corvimbel_binary_test corvimbel_types_test corvimbel_types_events_test
  corvimbel_cbcutil_test corvimbel_gcmutil_test corvimbel_hkdfutil_test
  velqor_normalize_test velqor_templates_test velqor_supportlog_test velqor_queue_test velqor_wa_test
  velqor_send_test velqor_numbers_test velqor_settings_test velqor_wa_endpoints_test
  velqor_safety_test velqor_campaign_test velqor_base_test velqor_tally_test velqor_reminders_test
  corvimbel_log_test corvimbel_keys_test corvimbel_appstate_test corvimbel_lthash_test
  corvimbel_store_test corvimbel_sqlstore_test
  # the generated schema code: the interop suite (its expected outputs are parsed in
  # the process), and the core suite's schema-free cases (corvimbel/proto/tests)
  corvimbel_proto_interop_test corvimbel_proto_core_test
  # the frame and Noise sockets, and the client, against the fake WhatsApp network
  corvimbel_socket_test corvimbel_client_test
  # the service side
  velqor_drop_test velqor_ctl_test velqor_console_test velqor_store_test velqor_sqlitedsn_test
  velqor_api_report_test velqor_campaign_endpoints_test velqor_wa_corv_test
  # against the fake update and support servers (the updater's with a real installer
  # program and a Windows Installer package built by wixl), and the API server's
  velqor_support_test velqor_api_test velqor_updater_test
  # the command-line client against a local API server, the log rotation, and the
  # service's options, WhatsApp settings and start-up
  velqor_client_test velqor_logrotate_test velqor_svc_test)

# Every other suite is left out, each for the reason given here; scripts/windows-test
# prints them (a suite left out without one is named there as such, and at configure).
set(VELQOR_WINDOWS_LEFT_OUT_velqor_webui_test
  "drives Chromium (the dashboard's browser tests), and the dashboard's server side is tested by velqor_api_test")
set(VELQOR_WINDOWS_LEFT_OUT_corvimbel_proto_e2e_test
  "checks the generated schema code's bytes against this machine's protoc through a shell pipe, and the code is the same on every system")
set(VELQOR_WINDOWS_LEFT_OUT_velqor_e2e_test
  "runs the Linux program, and velqor_windows_e2e_test is its counterpart for velqor.exe")
# Cases of the built suites that are left out, as GoogleTest filters (':'-separated) with
# the reason.
set(VELQOR_WINDOWS_NODE_REASON "drives a Node.js peer script, and Node.js is a Linux tool of the test machine")
set(VELQOR_WINDOWS_EXCLUDE_corvimbel_socket_test
  "NoiseSocket.FullHandshakeWithNodeCrypto:FrameSocket.TheSystemProxyWhenNoneIsGiven:FrameSocket.TheSystemRootsAndTheGivenOnesAreTrusted")
set(VELQOR_WINDOWS_EXCLUDE_REASON_corvimbel_socket_test
  "the first ${VELQOR_WINDOWS_NODE_REASON}, and the other two set the system's proxy and roots as other systems keep them (the environment, OpenSSL's default file), and the Windows forms (WinHTTP's setting, the certificate store) are tested in velqor_base_test")
set(VELQOR_WINDOWS_EXCLUDE_corvimbel_client_test "DecryptTest.SignalClientLibraryIsTheRemoteDevice:SendNodePeerTest.*")
set(VELQOR_WINDOWS_EXCLUDE_REASON_corvimbel_client_test "${VELQOR_WINDOWS_NODE_REASON} (Signal's own client library)")
# The fuzz programs and the sanitizer trees are the Linux build's.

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

# Two trees. The test tree (make windows, build/windows) is built cheaply: the tests and
# the program the end-to-end tests run, not a release. The release tree (make dist,
# VELQOR_WINDOWS_RELEASE=ON) builds the program alone, optimised, with its debug
# information split off beside the package. Large objects (generated protobuf code)
# need the big object format in both.
option(VELQOR_WINDOWS_RELEASE "Build the packed, optimised Windows program only (make dist)" OFF)
set(CMAKE_CXX_FLAGS_DEBUG "-O1 -g0")
set(CMAKE_C_FLAGS_DEBUG "-O1 -g0")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -g -DNDEBUG")
set(CMAKE_C_FLAGS_RELEASE "-O2 -g -DNDEBUG")
if(VELQOR_WINDOWS_RELEASE)
  set(VELQOR_WINDOWS_TESTS "")
endif()
add_compile_options(-Wa,-mbig-obj)
# Windows headers (through Asio and our own): no min/max macros, and the Windows 10 API.
add_compile_definitions(NOMINMAX _WIN32_WINNT=0x0A00)

# Called once every folder is read.
function(velqor_windows_select)
  # What the Wine run leaves out, one line each: "<suite>: <reason>" or
  # "<suite> <filter>: <reason>".
  get_property(left GLOBAL PROPERTY VELQOR_WINDOWS_LEFT_OUT)
  list(SORT left)
  list(JOIN left "\n" text)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/left-out.txt CONTENT "${text}\n" @ONLY)
  foreach(t ${VELQOR_WINDOWS_PROGRAMS})
    if(TARGET ${t})
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL FALSE)
    endif()
  endforeach()
  # The package a user takes (release tree only): the stripped program and a short
  # README in dist/ of the source tree (ignored by git), with the program's debug
  # information beside the zip; the program names that file (a GNU debug link), so a
  # debugger finds it when it lies beside velqor.exe.
  if(VELQOR_WINDOWS_RELEASE AND TARGET velqor)
    set(name velqor-${PROJECT_VERSION}-windows-x64)
    set(dist ${PROJECT_SOURCE_DIR}/dist)
    set(zip ${dist}/${name}.zip)
    set(debug ${name}.debug)
    set(stage ${PROJECT_BINARY_DIR}/dist/${name})
    set(readme ${PROJECT_SOURCE_DIR}/cmd/velqor/windows/README.txt)
    find_program(VELQOR_OBJCOPY NAMES x86_64-w64-mingw32-objcopy REQUIRED)
    add_custom_command(OUTPUT ${zip} ${dist}/${debug}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${stage} ${dist}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:velqor> ${stage}/velqor.exe
      COMMAND ${VELQOR_OBJCOPY} --only-keep-debug ${stage}/velqor.exe ${stage}/${debug}
      COMMAND ${VELQOR_OBJCOPY} --strip-debug ${stage}/velqor.exe
      # The link holds the file's name and checksum: made in the folder of the file.
      COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${VELQOR_OBJCOPY} --add-gnu-debuglink=${debug} velqor.exe
      COMMAND ${CMAKE_COMMAND} -E copy ${readme} ${stage}/README.txt
      COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip velqor.exe README.txt
      COMMAND ${CMAKE_COMMAND} -E copy ${stage}/${debug} ${dist}/${debug}
      DEPENDS velqor ${readme}
      COMMENT "Packing dist/${name}.zip and dist/${debug}" VERBATIM)
    add_custom_target(velqor_dist ALL DEPENDS ${zip} ${dist}/${debug})
  endif()
endfunction()
