// Returns at once: what a process of these libraries spends before its main
// (mapped, relocated, initialisers run) and at its exit. bench/startup links
// it against growing sets of the app's libraries.
int main() { return 0; }
