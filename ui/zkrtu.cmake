# The zkrtu program: the server with its main window (or headless with --headless).
add_executable(zkrtu ${CMAKE_CURRENT_SOURCE_DIR}/program/zkrtu_main.cpp)
target_link_libraries(zkrtu PRIVATE zk_ui)
target_include_directories(zkrtu PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(zkrtu PRIVATE ZK_HELP_DIR="${PROJECT_SOURCE_DIR}/docs/help")
target_compile_definitions(zk_ui PRIVATE ZK_VERSION_TEXT="${PROJECT_VERSION}" ZK_VERSION_BUILD=0)
