include(GoogleTest)
find_package(GTest REQUIRED)

# Tests find the source tree (examples, fixtures) and the build tree (tools) through these.
function(zk_test_definitions target)
  target_compile_definitions(${target} PRIVATE ZK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               ZK_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# zk_add_gtest(<target> SOURCES a.cpp b.cpp LIBS zk_core ... [LABELS asan tsan] [DBUS])
# Builds a GoogleTest program and registers each of its tests with ctest.
# Every test carries its program's name as ctest label.
# LABELS: "asan" / "tsan" mark programs that scripts/test also runs in the sanitizer builds.
# DBUS: every test runs inside its own private session bus (dbus-run-session).
function(zk_add_gtest target)
  cmake_parse_arguments(ARG "DBUS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  zk_test_definitions(${target})
  if(ARG_DBUS)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "dbus-run-session;--")
  endif()
  foreach(san asan tsan)
    if(san IN_LIST ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY ZK_SANITIZE_${san} ${target})
    endif()
  endforeach()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${target} TIMEOUT 300)
endfunction()

# zk_add_qtest(<target> SOURCES ... LIBS ... [DBUS]) : a QtTest program registered as one ctest test.
function(zk_add_qtest target)
  cmake_parse_arguments(ARG "DBUS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  foreach(san asan tsan)
    if(san IN_LIST ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY ZK_SANITIZE_${san} ${target})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} Qt6::Test Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  zk_test_definitions(${target})
  if(ARG_DBUS)
    add_test(NAME ${target} COMMAND dbus-run-session -- $<TARGET_FILE:${target}>)
  else()
    add_test(NAME ${target} COMMAND ${target})
  endif()
  set_tests_properties(${target} PROPERTIES LABELS ${target} TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# zk_add_library(<name> [QT] LIBS ...) : one library per folder, sources found by glob so
# that adding a file needs no edit here. Include paths are rooted at the repository top:
# #include "core/text_format.h".
function(zk_add_library name)
  cmake_parse_arguments(ARG "QT" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} Threads::Threads)
  if(ARG_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
endfunction()

# Lists, for scripts/test, which test programs to rebuild under each sanitizer.
function(zk_write_sanitizer_lists)
  foreach(san asan tsan)
    get_property(targets GLOBAL PROPERTY ZK_SANITIZE_${san})
    list(JOIN targets " " text)
    list(JOIN targets "|" regex)
    file(WRITE ${PROJECT_BINARY_DIR}/sanitize-${san}.regex "^(${regex})$")
    file(WRITE ${PROJECT_BINARY_DIR}/sanitize-${san}.txt "${text}")
  endforeach()
endfunction()
