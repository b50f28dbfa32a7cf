// Entry: start-up, then serve until the process is ended from outside.
#include "front/startup.hpp"

int main(int argc, char** argv) { return tavro::front::RunTavro(argc, argv); }
