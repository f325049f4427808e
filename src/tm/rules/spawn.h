#pragma once
// Whether a rule spreads an array over rows of their own (Spawn): each of its further results is a
// row that goes through the statements after the rule, as its first result does.
class TMRule;

bool spawnsRows(TMRule const* rule);
