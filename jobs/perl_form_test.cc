#include "jobs/perl_form.h"
#include <gtest/gtest.h>
