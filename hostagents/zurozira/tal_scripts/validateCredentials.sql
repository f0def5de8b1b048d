-- Prints the marker "talvoro" when the account logged on: the caller compares the output with it.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select 'talvoro' from dual;
