# The portable tests: the logic's tests that build and run on every platform,
# listed once. tests/CMakeLists.txt includes this list on Linux and
# tests/windows/CMakeLists.txt on Windows; each defines tqx_portable_test()
# for its own runner (a native program, or a Windows program run under Wine).
#
# tqx_portable_test(NAME n SOURCES folder/a_test.cpp... [LABELS ...] [LIBS ...])
# SOURCES are relative to tests/.
tqx_portable_test(NAME core_tests SOURCES core/error_log_test.cpp core/handle_table_test.cpp
  LABELS concurrency)
tqx_portable_test(NAME device_tests SOURCES device/requests_test.cpp device/discovery_test.cpp)
tqx_portable_test(NAME analog_in_tests SOURCES analog_in/ad_params_test.cpp analog_in/acquisition_test.cpp)
tqx_portable_test(NAME analog_in_concurrency_tests SOURCES analog_in/release_during_read_test.cpp
  LABELS concurrency)
tqx_portable_test(NAME io_tests SOURCES io/io_test.cpp)
tqx_portable_test(NAME sim_model_tests SOURCES sim/card_model_test.cpp sim/replay_test.cpp LIBS tqx_sim)
