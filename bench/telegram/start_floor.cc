// A program that does nothing but start and end. Built with zelko's shared
// libraries, with curl's, and with the set zelko would need without libcurl,
// so that start_vs_curl.sh can show how much of each start is the dynamic
// loader's before any of our code runs.
int main() { return 0; }
