-- The free bytes inside the data files.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select sum(bytes) from dba_free_space;
