# orvale_add_test(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>] [TIMEOUT <s>]
#                 [PROPERTIES <name> <value> ...])
#
# One executable per call; every GoogleTest case becomes its own CTest test
# (its own process), so process-wide state such as the program logger, the
# configuration registry or the live-thread list starts clean in each test.
# The label "tsan" marks the thread and event tests that also run under
# ThreadSanitizer. PROPERTIES adds further CTest properties to every case of
# the executable, such as RESOURCE_LOCK for tests that share a fixed port.
include(GoogleTest)
find_package(GTest REQUIRED)

# The ThreadSanitizer build compiles only the tests labelled "tsan".
add_custom_target(orvale_tsan_tests)

function(orvale_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} orvale_test_support GTest::gtest GTest::gmock GTest::gtest_main
                                          orvale_options)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    # Where checked-in fixtures, fixtures made at build time and the build
    # tree are.
    target_compile_definitions(${name} PRIVATE
        ORVALE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
        ORVALE_TEST_GENERATED_DIR="${CMAKE_BINARY_DIR}/tests/generated"
        ORVALE_BUILD_DIR="${CMAKE_BINARY_DIR}")
    set(props TIMEOUT ${T_TIMEOUT})
    if(T_LABELS)
        list(APPEND props LABELS "${T_LABELS}")
    endif()
    if(T_PROPERTIES)
        list(APPEND props ${T_PROPERTIES})
    endif()
    if("tsan" IN_LIST T_LABELS)
        add_dependencies(orvale_tsan_tests ${name})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
