# What holds only for the demo as shipped: a check of it ends here, skipped, once make
# golden has taken a changed demo as the reference (its figures file says shipped_demo no).
# The test's SKIP_REGULAR_EXPRESSION is "skipped: the demo has changed".
macro(skip_unless_shipped_demo figures)
    file(STRINGS "${figures}" shipped REGEX "^shipped_demo ")
    if(shipped STREQUAL "shipped_demo no")
        message("skipped: the demo has changed since it was shipped (${figures}): its budgets and sizes are "
                "its own now")
        return()
    endif()
endmacro()
