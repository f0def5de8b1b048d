-- The bytes of the data files.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select sum(bytes) from v$datafile;
