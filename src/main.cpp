/*
 * Passes the program's path to tavo::run and exits with its result.
 */
#include "app/startup.h"

int main(int, char *argv[])
{
    return tavo::run(argv[0]);
}
