// Entry point of tidemark-translator.
int main() { return 0; }
