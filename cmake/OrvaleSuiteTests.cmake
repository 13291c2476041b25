# Read by CTest when it starts (a test include file of each non-GUI test
# program, written by orvale_add_test): makes one CTest test per GoogleTest
# suite of the program, whose process runs the suite's cases in order.
#
# Set by the including file:
#   _orvale_program   the program's target name (for messages and names)
#   _orvale_prefix    what the build's test names start with
#   _orvale_exe       the program
#   _orvale_launcher  what runs it (setarch, the network-namespace launcher), or empty
#   _orvale_list      where the tests made from the listing are kept
#   _orvale_timeout   the hang guard of one case, seconds
#   _orvale_labels    the CTest labels of every test
#   _orvale_props     further CTest properties of every test
#   _orvale_case_regex the GUI sanitizer set's cases ("Prefix/Suite.Case/Param"),
#                     or empty: a suite with one of them is labelled "asan-gui"
#   _orvale_only_matching  ON: a suite runs only those cases (the
#                     AddressSanitizer build), and a suite without one none
#
# The listing is made again only when the program, this file or the
# including one (the program's settings) is newer than it.

if(NOT EXISTS "${_orvale_exe}")
    # Not built (yet): a test that fails, saying so.
    add_test("${_orvale_prefix}${_orvale_program}_NOT_BUILT" "${_orvale_program}_NOT_BUILT")
    return()
endif()

if(NOT EXISTS "${_orvale_list}" OR NOT "${_orvale_list}" IS_NEWER_THAN "${_orvale_exe}"
   OR NOT "${_orvale_list}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}"
   OR NOT "${_orvale_list}" IS_NEWER_THAN "${CMAKE_PARENT_LIST_FILE}")
    execute_process(COMMAND ${_orvale_launcher} "${_orvale_exe}" --gtest_list_tests
                    OUTPUT_VARIABLE _listing ERROR_VARIABLE _listing_err RESULT_VARIABLE _listing_rc
                    TIMEOUT 60)
    if(NOT _listing_rc EQUAL 0)
        message(FATAL_ERROR "Listing the cases of ${_orvale_exe} failed (${_listing_rc}):\n"
                            "${_listing}\n${_listing_err}")
    endif()
    # The listing: "Suite." (a typed suite adds "  # TypeParam = ...") at
    # the start of a line, then its cases indented by two blanks (a
    # parameter adds "  # GetParam() = ..."). Semicolons would split CMake's
    # list of lines; none matters here.
    string(REPLACE ";" "," _listing "${_listing}")
    string(REPLACE "\n" ";" _lines "${_listing}")
    set(_suites "")
    set(_any_match OFF)
    foreach(_line IN LISTS _lines)
        string(REGEX REPLACE "  #.*$" "" _line "${_line}")
        if(_line MATCHES "^([^ ].*)\\.$")
            set(_suite "${CMAKE_MATCH_1}")
            list(APPEND _suites "${_suite}")
            set(_count_${_suite} 0)
            set(_matching_${_suite} "")
        elseif(_line MATCHES "^  ([^ ]+)" AND DEFINED _suite)
            set(_case "${_suite}.${CMAKE_MATCH_1}")
            math(EXPR _count_${_suite} "${_count_${_suite}} + 1")
            if(_orvale_case_regex AND _case MATCHES "${_orvale_case_regex}")
                list(APPEND _matching_${_suite} "${_case}")
                set(_any_match ON)
            endif()
        endif()
    endforeach()
    set(_command "")
    foreach(_part IN LISTS _orvale_launcher)
        string(APPEND _command " [==[${_part}]==]")
    endforeach()
    set(_content "")
    if(_orvale_case_regex AND NOT _any_match)
        # A sanitizer set that names no case of the program (a case renamed)
        # would drop the program from the sanitizer pass unseen: it fails.
        string(APPEND _content "add_test([==[${_orvale_prefix}${_orvale_program}_SANITIZER_CASES_MATCH_NOTHING]==] "
                               "[==[${_orvale_program}_SANITIZER_CASES_MATCH_NOTHING]==])\n")
    endif()
    foreach(_suite IN LISTS _suites)
        set(_filter "${_suite}.*")
        set(_cases ${_count_${_suite}})
        list(LENGTH _matching_${_suite} _matches)
        if(_orvale_only_matching)
            if(_matches EQUAL 0)
                continue()
            endif()
            string(REPLACE ";" ":" _filter "${_matching_${_suite}}")
            set(_cases ${_matches})
        endif()
        set(_labels "${_orvale_labels}")
        if(_matches GREATER 0)
            list(APPEND _labels asan-gui)
        endif()
        # A suite of many slow cases still ends within its guard: one case's
        # guard, and half a minute for each further case.
        math(EXPR _guard "${_orvale_timeout} + 30 * (${_cases} - 1)")
        # No blank in the name: CTest keeps each test's past run time (for
        # running the longest first) in a file split at blanks.
        set(_name "${_orvale_prefix}${_suite}.*[${_orvale_program}]")
        string(APPEND _content
               "add_test([==[${_name}]==]${_command} [==[${_orvale_exe}]==] [==[--gtest_filter=${_filter}]==])\n"
               "set_tests_properties([==[${_name}]==] PROPERTIES TIMEOUT ${_guard}")
        if(_labels)
            string(APPEND _content " LABELS [==[${_labels}]==]")
        endif()
        foreach(_prop IN LISTS _orvale_props)
            string(APPEND _content " [==[${_prop}]==]")
        endforeach()
        string(APPEND _content ")\n")
    endforeach()
    file(WRITE "${_orvale_list}" "${_content}")
endif()
include("${_orvale_list}")
