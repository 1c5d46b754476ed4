# The zkrtu program: the server core without widgets. It sits beside zkrtu-gui (the same
# core with the operator windows), to which it hands over when there is a display.
add_executable(zkrtu ${CMAKE_CURRENT_SOURCE_DIR}/program/zkrtu_main.cpp)
target_link_libraries(zkrtu PRIVATE zk_app)
target_include_directories(zkrtu PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(zkrtu PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/ui)
