// The network monitor: parses its options and runs the monitor role until SIGINT or SIGTERM.
#include "varnel/monitor.hpp"
#include "varnel/program_main.hpp"

int main(int argc, char** argv) {
    return varnel::program_main(argc, argv, varnel::monitor::parse_args,
                                varnel::monitor::run_monitor);
}
