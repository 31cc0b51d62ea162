// A program that does nothing but start and end. Built with zelko's shared
// libraries and with curl's, so that start_vs_curl.sh can show how much of
// each start is the dynamic loader's before any code of ours runs.
int main() { return 0; }
