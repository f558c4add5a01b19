// The dialer: parses its options and runs the dialer role (talking to a namespace's peers until
// SIGINT or SIGTERM, or sending one prompt and printing its answer).
#include "varnel/dialer.hpp"
#include "varnel/program_main.hpp"

int main(int argc, char** argv) {
    return varnel::program_main(argc, argv, varnel::dialer::parse_args, varnel::dialer::run_dialer);
}
