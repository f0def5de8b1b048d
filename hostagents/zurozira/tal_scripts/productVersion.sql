-- The banner of the database release.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select banner from v$version where banner like 'Oracle Database%';
