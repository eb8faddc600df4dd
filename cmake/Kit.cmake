# The plug-in kit a game ships: `cmake --install <build folder> --prefix DIR` lays out
# DIR/com.example.icloud/ in the engine's package form:
#
#   package.json                      the package's name, version, description and samples
#   README.md                         what the package holds, and where the guide is
#   Runtime/iCloud.cs                 the exported functions for P/Invoke, the iCloudManager object
#   Runtime/ScriptHost.cs             the Mono host loop: bridge registration, the per-frame call
#   Runtime/Plugins/Linux/x86_64/     libiCloud.so, libCloudPlatform.so, KavoMonoBridgeMac.bundle
#   Samples~/SampleGame/              SampleGame.cs and play-two-devices
#   Documentation~/iCloudPlugin.md    the game developer's guide
#
# The installed libraries find each other in their own folder (libiCloud.so's RUNPATH is
# $ORIGIN) and carry no debug information, so no installed file names a folder of the machine
# that built it.
set(ICLOUD_KIT_NAME com.example.icloud)
set(ICLOUD_KIT_VERSION 0.1.0)
set(kit_root ${ICLOUD_KIT_NAME})
set(kit_plugins ${kit_root}/Runtime/Plugins/Linux/x86_64)

set_target_properties(iCloud PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS iCloud CloudPlatform KavoMonoBridge
        LIBRARY DESTINATION ${kit_plugins}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES hosts/mono/iCloud.cs hosts/mono/ScriptHost.cs DESTINATION ${kit_root}/Runtime)
install(FILES hosts/mono/sample/SampleGame.cs DESTINATION ${kit_root}/Samples~/SampleGame)
install(PROGRAMS hosts/mono/sample/play-two-devices DESTINATION ${kit_root}/Samples~/SampleGame)
configure_file(kit/package.json.in ${CMAKE_BINARY_DIR}/kit/package.json @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kit/package.json kit/README.md DESTINATION ${kit_root})
install(FILES kit/Documentation/iCloudPlugin.md DESTINATION ${kit_root}/Documentation~)

# Debug information holds the source and build folders' paths; the shipped copies go without it
# (their dynamic symbols, which the engine and the scripts bind to, stay).
if(NOT CMAKE_STRIP)
  message(FATAL_ERROR "the kit's install step needs strip (binutils)")
endif()
install(CODE "
  foreach(library libiCloud.so libCloudPlatform.so KavoMonoBridgeMac.bundle)
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${kit_plugins}/\${library}\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug \"\${installed}\" RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR \"could not strip the debug information of \${installed}\")
    endif()
  endforeach()
")
