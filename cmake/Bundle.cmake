# libiCloud.so: the plug-in bundle a game engine loads. Its dynamic symbol table holds its public
# surface and nothing else: the exported.map version script hides every other symbol, including
# the template instantiations of the libraries it uses.
add_library(iCloud SHARED
  binding/iCloudBinding.cpp
  manager/iCloudManager.cpp
  "additions/NSFileManager+Additions.cpp"
)
# Every exported function is declared in binding/iCloudBinding.h; a definition there without a
# declaration (a function the header does not list) is an error.
set_source_files_properties(binding/iCloudBinding.cpp PROPERTIES COMPILE_OPTIONS -Wmissing-declarations)
target_include_directories(iCloud PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(iCloud PUBLIC CloudPlatform PRIVATE Threads::Threads)
# -z nodelete: a host that unloads the plug-in (dlclose) leaves its code mapped. The shared
# manager, its store and its threads live until the process ends, and the store's last write
# runs at exit; none of that may lose its code under it.
target_link_options(iCloud PRIVATE
  "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exported.map" -Wl,--no-undefined -Wl,-z,nodelete)
# Calls between the plug-in's own exported functions are bound when it is linked, as in the
# platform library: fewer symbols for the loader to look up when a host loads the plug-in.
target_link_options(iCloud PRIVATE -Wl,-Bsymbolic-functions -Wl,-O1 -Wl,--as-needed)
set_target_properties(iCloud PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/exported.map)
