# The signal waiter: signals turned into calls on the asking thread's loop.
tolvern_library(tolvern_sig_waiter SOURCES sig_waiter.cc DEPS tolvern_runloop Threads::Threads)
tolvern_test(sig_waiter_test SOURCES sig_waiter_test.cc DEPS tolvern_sig_waiter)
