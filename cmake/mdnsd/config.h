/* libmdnsd's public headers include the "config.h" of its own build, which the package does not ship;
   nothing in it is needed by a program that uses the library. */
