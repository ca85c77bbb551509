// Placeholder until the device simulator lands.
int main() { return 1; }
