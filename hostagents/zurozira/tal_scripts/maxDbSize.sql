-- The staging size: the data files' bytes times the overhead factor (&1).
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select ceil(sum(bytes) * &1) from v$datafile;
