# main.cpp as a user might change it first: a longer fourth line of the demo text, which
# takes the image over the demo's flash budget.
string(REPLACE "\"CUBE MX\\0\"" "\"CUBE MX, longer now\\0\"" content "${content}")
