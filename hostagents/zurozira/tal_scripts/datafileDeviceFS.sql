-- The volumes of the data files' drives.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select distinct substr(name, 1, 2) from v$datafile;
