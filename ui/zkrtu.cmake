# zkrtu-gui: the server core wrapped in the operator windows. zkrtu starts it when there is
# a display; building zkrtu builds it too.
add_executable(zkrtu-gui ${CMAKE_CURRENT_SOURCE_DIR}/program/zkrtu_main.cpp)
target_link_libraries(zkrtu-gui PRIVATE zk_ui)
target_include_directories(zkrtu-gui PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(zkrtu-gui PRIVATE ZK_HELP_DIR="${PROJECT_SOURCE_DIR}/docs/help")
target_compile_definitions(zk_ui PRIVATE ZK_VERSION_TEXT="${PROJECT_VERSION}" ZK_VERSION_BUILD=0)
if(TARGET zkrtu)
  add_dependencies(zkrtu zkrtu-gui)
endif()
