# postrix_version: the generated header PostrixVersion.h (the project's VERSION), for the
# --version of the program and the tools.
configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.h.in ${CMAKE_BINARY_DIR}/generated/PostrixVersion.h @ONLY)
add_library(postrix_version INTERFACE)
target_include_directories(postrix_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
