// The listener: parses its options and runs the listener role until SIGINT or SIGTERM.
#include "varnel/listener.hpp"
#include "varnel/program_main.hpp"

int main(int argc, char** argv) {
    return varnel::program_main(argc, argv, varnel::listener::parse_args,
                                varnel::listener::run_listener);
}
